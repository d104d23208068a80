/*
 * Progress view of a removal: polls /fix/status/ every 500 ms and goes back to the
 * main page when no removal runs. The service routes neither of its two paths.
 */
var app = angular.module('myApp', []);

app.controller('FoldersCtrl', ['$scope', '$http', '$interval', function ($scope, $http, $interval) {
  $scope.From = '';
  $scope.To = '';
  $scope.FilesProcessed = 0;
  $scope.TotalFiles = 0;

  function refresh() {
    $http.get('/fix/status/').then(function (response) {
      var status = response.data;
      if (typeof status === 'string') {
        try {
          status = JSON.parse(status);
        } catch (e) {
          return;
        }
      }
      if (!status || typeof status !== 'object') {
        return;
      }
      if (status.Stage === 0) {
        window.location = '/';
        return;
      }
      $scope.From = status.From;
      $scope.To = status.To;
      $scope.FilesProcessed = status.Count;
      $scope.TotalFiles = status.TotalCount;
    });
  }

  $scope.onStopFix = function () {
    $http.get('/fix/stop/');
  };

  refresh();
  $interval(refresh, 500);
}]);
